#include "certmgrc/Objects.h"

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <new>

#include "certmgrc/Exceptions.h"
#include "certmgrc/Module.h"

namespace JexCertMgrc {

namespace {

// One attribute of a level's read template; fixedSize 0 marks a value of
// variable length, read in two passes.
struct ReadEntry {
    AttributeBase* attribute;
    CK_ULONG fixedSize;
};

constexpr CK_ULONG kVariable = 0;
constexpr CK_ULONG kBool = sizeof(CK_BBOOL);
constexpr CK_ULONG kULong = sizeof(CK_ULONG);
constexpr CK_ULONG kDate = sizeof(CK_DATE);

// No token attribute comes near this size; a larger length is a module's
// fault, not a value to allocate memory for.
constexpr CK_ULONG kMaxValueLength = 16 * 1024 * 1024;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Results under which a read goes on; the attribute then simply stays unset.
bool IsAcceptedReadResult(CK_RV rv)
{
    return rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID;
}

void ThrowUnhandledGetAttributeValue(CK_RV rv, int code)
{
    Exceptions::ThrowForReturnValue(rv, true);
    throw Exceptions::InternalError(L"Unhandled return value of C_GetAttributeValue", code);
}

CK_RV GetOne(Session* session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE& entry)
{
    return session->GetFunctionList()->C_GetAttributeValue(session->GetHandle(), handle, &entry, 1);
}

void ReadLevel(Session* session, CK_OBJECT_HANDLE handle, std::initializer_list<ReadEntry> entries)
{
    const std::size_t count = entries.size();
    std::vector<CK_ATTRIBUTE> templ(count);
    std::vector<std::array<unsigned char, sizeof(CK_ULONG) + sizeof(CK_DATE)>> fixedBuffers(count);
    std::vector<std::unique_ptr<void, FreeDeleter>> buffers(count);
    std::vector<bool> answered(count, false);

    std::size_t i = 0;
    for (const ReadEntry& entry : entries) {
        templ[i].type = entry.attribute->GetType();
        templ[i].pValue = entry.fixedSize == kVariable ? nullptr : fixedBuffers[i].data();
        templ[i].ulValueLen = entry.fixedSize;
        const CK_RV rv = GetOne(session, handle, templ[i]);
        if (!IsAcceptedReadResult(rv))
            ThrowUnhandledGetAttributeValue(rv, 0);
        answered[i] = rv == CKR_OK;
        ++i;
    }

    i = 0;
    for (const ReadEntry& entry : entries) {
        const CK_ULONG length = templ[i].ulValueLen;
        if (entry.fixedSize == kVariable && answered[i] && length != 0 && length != CK_UNAVAILABLE_INFORMATION) {
            if (length > kMaxValueLength)
                throw Exceptions::InternalError(L"C_GetAttributeValue gave an implausible value length");
            buffers[i].reset(std::malloc(length));
            if (!buffers[i])
                throw std::bad_alloc();
            templ[i].pValue = buffers[i].get();
            const CK_RV rv = GetOne(session, handle, templ[i]);
            if (!IsAcceptedReadResult(rv))
                ThrowUnhandledGetAttributeValue(rv, 0);
            answered[i] = rv == CKR_OK;
            // The value is decoded with the length of this answer: never more
            // than the buffer the module was given.
            if (answered[i] && templ[i].ulValueLen != CK_UNAVAILABLE_INFORMATION && templ[i].ulValueLen > length)
                throw Exceptions::InternalError(L"C_GetAttributeValue gave a value longer than its buffer");
        }
        ++i;
    }

    i = 0;
    for (const ReadEntry& entry : entries) {
        if (answered[i] && templ[i].pValue != nullptr)
            entry.attribute->Decode(templ[i]);
        ++i;
    }
}

void AppendIfSet(std::vector<const AttributeBase*>& out, std::initializer_list<const AttributeBase*> attributes)
{
    for (const AttributeBase* attribute : attributes)
        if (attribute->IsSet())
            out.push_back(attribute);
}

// A CK_ULONG attribute read on its own, for choosing the class of a handle.
CK_ULONG ReadULong(Session* session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type)
{
    CK_ULONG value = 0;
    CK_ATTRIBUTE entry{type, &value, sizeof(value)};
    const CK_RV rv = GetOne(session, handle, entry);
    if (rv != CKR_OK)
        ThrowUnhandledGetAttributeValue(rv, static_cast<int>(rv));
    return value;
}

}  // namespace

Object::Object() = default;
Object::~Object() = default;

void Object::AddAttribute(std::unique_ptr<AttributeBase> attribute)
{
    m_further.push_back(std::move(attribute));
}

void Object::ReadFromCard(CK_OBJECT_HANDLE handle, Session* session)
{
    m_handle = handle;
    m_session = session;
    CK_ULONG value = 0;
    CK_ATTRIBUTE entry{CKA_CLASS, &value, sizeof(value)};
    const CK_RV rv = GetOne(session, handle, entry);
    if (rv != CKR_OK)
        ThrowUnhandledGetAttributeValue(rv, 0);
    m_class.Decode(entry);
}

void Object::GetAttributes(std::vector<const AttributeBase*>& out) const
{
    AppendIfSet(out, {&m_class});
    for (const auto& attribute : m_further)
        AppendIfSet(out, {attribute.get()});
}

void StorageObject::ReadFromCard(CK_OBJECT_HANDLE handle, Session* session)
{
    Object::ReadFromCard(handle, session);
    ReadLevel(session, handle, {{&m_label, kVariable}, {&m_token, kBool}, {&m_private, kBool}, {&m_modifiable, kBool}});
}

void StorageObject::GetAttributes(std::vector<const AttributeBase*>& out) const
{
    Object::GetAttributes(out);
    AppendIfSet(out, {&m_token, &m_private, &m_modifiable, &m_label});
}

Certificate::Certificate()
{
    m_class.Set(ObjectClass::Certificate);
}

void Certificate::ReadFromCard(CK_OBJECT_HANDLE handle, Session* session)
{
    StorageObject::ReadFromCard(handle, session);
    ReadLevel(session, handle,
              {{&m_checkValue, kVariable},
               {&m_certificateType, kULong},
               {&m_trusted, kBool},
               {&m_certificateCategory, kULong},
               {&m_startDate, kDate},
               {&m_endDate, kDate}});
}

void Certificate::GetAttributes(std::vector<const AttributeBase*>& out) const
{
    StorageObject::GetAttributes(out);
    AppendIfSet(out, {&m_certificateType, &m_trusted, &m_certificateCategory, &m_checkValue, &m_startDate, &m_endDate});
}

X509Certificate::X509Certificate()
{
    m_certificateType.Set(CertificateType::X509);
}

void X509Certificate::ReadFromCard(CK_OBJECT_HANDLE handle, Session* session)
{
    Certificate::ReadFromCard(handle, session);
    ReadLevel(session, handle,
              {{&m_subject, kVariable},
               {&m_id, kVariable},
               {&m_issuer, kVariable},
               {&m_serialNumber, kVariable},
               {&m_value, kVariable},
               {&m_url, kVariable},
               {&m_hashOfSubjectPublicKey, kVariable},
               {&m_hashOfIssuerPublicKey, kVariable}});
}

void X509Certificate::GetAttributes(std::vector<const AttributeBase*>& out) const
{
    Certificate::GetAttributes(out);
    AppendIfSet(out, {&m_subject, &m_id, &m_issuer, &m_serialNumber, &m_value, &m_url, &m_hashOfSubjectPublicKey,
                      &m_hashOfIssuerPublicKey});
}

void KeyObject::ReadFromCard(CK_OBJECT_HANDLE handle, Session* session)
{
    StorageObject::ReadFromCard(handle, session);
    ReadLevel(session, handle,
              {{&m_id, kVariable},
               {&m_allowedMechanisms, kVariable},
               {&m_keyType, kULong},
               {&m_startDate, kDate},
               {&m_endDate, kDate},
               {&m_derive, kBool},
               {&m_local, kBool},
               {&m_keyGenMechanism, kULong}});
}

void KeyObject::GetAttributes(std::vector<const AttributeBase*>& out) const
{
    StorageObject::GetAttributes(out);
    AppendIfSet(out, {&m_keyType, &m_id, &m_startDate, &m_endDate, &m_derive, &m_local, &m_keyGenMechanism,
                      &m_allowedMechanisms});
}

PublicKey::PublicKey()
{
    m_class.Set(ObjectClass::PublicKey);
}

void PublicKey::ReadFromCard(CK_OBJECT_HANDLE handle, Session* session)
{
    KeyObject::ReadFromCard(handle, session);
    ReadLevel(session, handle,
              {{&m_subject, kVariable},
               {&m_wrapTemplate, kVariable},
               {&m_encrypt, kBool},
               {&m_verify, kBool},
               {&m_verifyRecover, kBool},
               {&m_wrap, kBool},
               {&m_trusted, kBool}});
}

void PublicKey::GetAttributes(std::vector<const AttributeBase*>& out) const
{
    KeyObject::GetAttributes(out);
    AppendIfSet(out, {&m_subject, &m_encrypt, &m_verify, &m_verifyRecover, &m_wrap, &m_trusted, &m_wrapTemplate});
}

RSAPublicKey::RSAPublicKey()
{
    m_keyType.Set(KeyType::RSA);
}

void RSAPublicKey::ReadFromCard(CK_OBJECT_HANDLE handle, Session* session)
{
    PublicKey::ReadFromCard(handle, session);
    ReadLevel(session, handle, {{&m_modulus, kVariable}, {&m_publicExponent, kVariable}, {&m_modulusBits, kULong}});
}

void RSAPublicKey::GetAttributes(std::vector<const AttributeBase*>& out) const
{
    PublicKey::GetAttributes(out);
    AppendIfSet(out, {&m_modulus, &m_modulusBits, &m_publicExponent});
}

ECPublicKey::ECPublicKey()
{
    m_keyType.Set(KeyType::EC);
}

void ECPublicKey::ReadFromCard(CK_OBJECT_HANDLE handle, Session* session)
{
    PublicKey::ReadFromCard(handle, session);
    ReadLevel(session, handle, {{&m_ecParams, kVariable}, {&m_ecPoint, kVariable}});
}

void ECPublicKey::GetAttributes(std::vector<const AttributeBase*>& out) const
{
    PublicKey::GetAttributes(out);
    AppendIfSet(out, {&m_ecParams, &m_ecPoint});
}

PrivateKey::PrivateKey()
{
    m_class.Set(ObjectClass::PrivateKey);
}

void PrivateKey::ReadFromCard(CK_OBJECT_HANDLE handle, Session* session)
{
    KeyObject::ReadFromCard(handle, session);
    ReadLevel(session, handle,
              {{&m_subject, kVariable},
               {&m_unwrapTemplate, kVariable},
               {&m_sensitive, kBool},
               {&m_decrypt, kBool},
               {&m_sign, kBool},
               {&m_signRecover, kBool},
               {&m_unwrap, kBool},
               {&m_extractable, kBool},
               {&m_alwaysSensitive, kBool},
               {&m_neverExtractable, kBool},
               {&m_wrapWithTrusted, kBool},
               {&m_alwaysAuthenticate, kBool}});
}

void PrivateKey::GetAttributes(std::vector<const AttributeBase*>& out) const
{
    KeyObject::GetAttributes(out);
    AppendIfSet(out, {&m_subject, &m_sensitive, &m_decrypt, &m_sign, &m_signRecover, &m_unwrap, &m_extractable,
                      &m_alwaysSensitive, &m_neverExtractable, &m_wrapWithTrusted, &m_unwrapTemplate,
                      &m_alwaysAuthenticate});
}

RSAPrivateKey::RSAPrivateKey()
{
    m_keyType.Set(KeyType::RSA);
}

void RSAPrivateKey::ReadFromCard(CK_OBJECT_HANDLE handle, Session* session)
{
    PrivateKey::ReadFromCard(handle, session);
    ReadLevel(session, handle,
              {{&m_modulus, kVariable},
               {&m_publicExponent, kVariable},
               {&m_privateExponent, kVariable},
               {&m_prime1, kVariable},
               {&m_prime2, kVariable},
               {&m_exponent1, kVariable},
               {&m_exponent2, kVariable},
               {&m_coefficient, kVariable}});
}

void RSAPrivateKey::GetAttributes(std::vector<const AttributeBase*>& out) const
{
    PrivateKey::GetAttributes(out);
    AppendIfSet(out, {&m_modulus, &m_publicExponent, &m_privateExponent, &m_prime1, &m_prime2, &m_exponent1,
                      &m_exponent2, &m_coefficient});
}

ECPrivateKey::ECPrivateKey()
{
    m_keyType.Set(KeyType::EC);
}

void ECPrivateKey::ReadFromCard(CK_OBJECT_HANDLE handle, Session* session)
{
    PrivateKey::ReadFromCard(handle, session);
    ReadLevel(session, handle, {{&m_ecParams, kVariable}, {&m_value, kVariable}});
}

void ECPrivateKey::GetAttributes(std::vector<const AttributeBase*>& out) const
{
    PrivateKey::GetAttributes(out);
    AppendIfSet(out, {&m_ecParams, &m_value});
}

DataObject::DataObject()
{
    m_class.Set(ObjectClass::Data);
}

void DataObject::ReadFromCard(CK_OBJECT_HANDLE handle, Session* session)
{
    StorageObject::ReadFromCard(handle, session);
    ReadLevel(session, handle, {{&m_application, kVariable}, {&m_objectId, kVariable}, {&m_value, kVariable}});
}

void DataObject::GetAttributes(std::vector<const AttributeBase*>& out) const
{
    StorageObject::GetAttributes(out);
    AppendIfSet(out, {&m_application, &m_objectId, &m_value});
}

namespace {
std::unique_ptr<Object> ReadObject(std::unique_ptr<Object> object, CK_OBJECT_HANDLE handle, Session* session)
{
    object->ReadFromCard(handle, session);
    return object;
}
}  // namespace

std::unique_ptr<Object> ObjectLoader::Load(CK_OBJECT_HANDLE handle, Session* session)
{
    switch (ReadULong(session, handle, CKA_CLASS)) {
    case CKO_DATA:
        return ReadObject(std::make_unique<DataObject>(), handle, session);
    case CKO_CERTIFICATE:
        return LoadCertificate(handle, session);
    case CKO_PUBLIC_KEY:
        return LoadPublicKey(handle, session);
    case CKO_PRIVATE_KEY:
        return LoadPrivateKey(handle, session);
    case CKO_SECRET_KEY:
        return LoadSecretKey(handle, session);
    default:
        return ReadObject(std::make_unique<Object>(), handle, session);
    }
}

std::unique_ptr<Object> ObjectLoader::LoadCertificate(CK_OBJECT_HANDLE handle, Session* session)
{
    if (ReadULong(session, handle, CKA_CERTIFICATE_TYPE) == CKC_X_509)
        return ReadObject(std::make_unique<X509Certificate>(), handle, session);
    return ReadObject(std::make_unique<Certificate>(), handle, session);
}

std::unique_ptr<Object> ObjectLoader::LoadPublicKey(CK_OBJECT_HANDLE handle, Session* session)
{
    switch (ReadULong(session, handle, CKA_KEY_TYPE)) {
    case CKK_RSA:
        return ReadObject(std::make_unique<RSAPublicKey>(), handle, session);
    case CKK_EC:
        return ReadObject(std::make_unique<ECPublicKey>(), handle, session);
    default:
        return ReadObject(std::make_unique<PublicKey>(), handle, session);
    }
}

std::unique_ptr<Object> ObjectLoader::LoadPrivateKey(CK_OBJECT_HANDLE handle, Session* session)
{
    switch (ReadULong(session, handle, CKA_KEY_TYPE)) {
    case CKK_RSA:
        return ReadObject(std::make_unique<RSAPrivateKey>(), handle, session);
    case CKK_EC:
        return ReadObject(std::make_unique<ECPrivateKey>(), handle, session);
    default:
        return ReadObject(std::make_unique<PrivateKey>(), handle, session);
    }
}

std::unique_ptr<Object> ObjectLoader::LoadSecretKey(CK_OBJECT_HANDLE, Session*)
{
    throw Exceptions::NotImplemented(L"ObjectLoader::LoadSecretKey");
}

}  // namespace JexCertMgrc
